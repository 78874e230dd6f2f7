#!/usr/bin/env python3
"""The Debian packages, on a Debian 12 system that has never seen them.

    package_check.py BUILD

BUILD holds the packages (build/package, made by scripts/package.sh).
lintian must find nothing in them, not even pedantic notes. Then debootstrap
makes a fresh Debian 12 root from the mirror this machine's apt uses,
`apt-get install ./*.deb` installs the packages there with the dependencies
their control files name, the installed tree's checks run inside it
(install_e2e.py root), and `apt-get purge` with autoremove must leave the root
as it was before, file for file.

Needs root (debootstrap, chroot, mount): without it, or where the kernel lets
no device nodes or mounts be made (an unprivileged container), it says why
and skips, exiting 0. It runs in a mount namespace of its own, so that the
root's /proc goes away with it whatever happens.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = "bookworm"
OURS = ["datewise", "datewise-desktop", "lexonaut", "libcaptureprotocol-dev"]
# What the consumer program is built with inside the root; not ours to check.
TOOLS = ["cmake", "make", "g++", "pkg-config"]
# Kept by apt and dpkg about what happened, not left by the packages.
BOOKKEEPING = ("proc/", "tmp/", "var/cache/", "var/lib/apt/", "var/lib/dpkg/", "var/log/",
               "etc/ld.so.cache")
# The desktop calendar service's libraries need dconf, which needs a session
# bus, which brings systemd: its maintainer scripts (systemd-tmpfiles, the
# users adduser makes) leave these behind when purged, as on any Debian
# system. Our packages have no maintainer scripts.
LEFT_BY_SYSTEMD = ("run/", "etc/machine-id", "etc/mtab", "etc/shadow-", "etc/gshadow-",
                   "root/.ssh", "var/lib/private", "var/lib/systemd/")

failures = []
began = time.monotonic()


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return condition


def step(what):
    print("[%5.1f s] %s" % (time.monotonic() - began, what), flush=True)


def skip(why):
    print("package check skipped: %s" % why)
    sys.exit(0)


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def debian_mirror():
    """The first Debian archive that apt on this machine takes SUITE from,
    in either format of /etc/apt/sources.list(.d)."""
    entries = []
    files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for name in files:
        try:
            with open(name) as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            fields = re.sub(r"\[[^]]*\]", "", line.split("#")[0]).split()
            if len(fields) >= 4 and fields[0] == "deb":
                entries.append(([fields[1]], [fields[2]], fields[3:]))
    for name in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(name) as f:
            stanzas = re.split(r"\n\s*\n", f.read())
        for stanza in stanzas:
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or line.startswith((" ", "\t")) or ":" not in line:
                    continue
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.split()
            if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"]) != ["no"]:
                entries.append((fields.get("uris", []), fields.get("suites", []),
                                fields.get("components", [])))
    for uris, suites, components in entries:
        if SUITE in suites and "main" in components and uris:
            return uris[0]
    return None


def cannot_run():
    """Why debootstrap cannot make a root here, or None."""
    if os.geteuid() != 0:
        return "debootstrap, chroot and mount need root"
    if not shutil.which("debootstrap"):
        return "debootstrap is not installed (scripts/install-deps.sh --package)"
    if run(["unshare", "--mount", "true"]).returncode != 0:
        return "no mount namespace can be made here (an unprivileged container?)"
    probe = tempfile.mkdtemp(prefix="package-check-probe-")
    try:
        if run(["mknod", os.path.join(probe, "null"), "c", "1", "3"]).returncode != 0:
            return "device nodes cannot be made here (an unprivileged container?)"
    finally:
        shutil.rmtree(probe, ignore_errors=True)
    return None


def in_root(root, script, check_exit=True, timeout=900):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive",
           "LC_ALL": "C.UTF-8", "HOME": "/root"}
    proc = run(["chroot", root, "sh", "-ec", script], env=env, timeout=timeout)
    if check_exit:
        check(proc.returncode == 0, "in the root: %s\n%s%s" % (script, proc.stdout[-3000:],
                                                              proc.stderr[-3000:]))
    return proc


def snapshot(root):
    """Every path of the root but apt's and dpkg's own records."""
    paths = set()
    for directory, dirs, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        relative = "" if relative == "." else relative + "/"
        if relative.startswith(BOOKKEEPING):
            dirs[:] = []
            continue
        for name in dirs + files:
            path = relative + name
            if not (path + "/").startswith(BOOKKEEPING) and not path.startswith(BOOKKEEPING):
                paths.add(path)
    return paths


def processes_in(root):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(os.readlink("/proc/%s/root" % pid)) == os.path.realpath(root):
                found.append(pid)
        except OSError:
            pass
    return found


def check_packages(build, root):
    debs = sorted(glob.glob(os.path.join(build, "*.deb")))
    names = [os.path.basename(d).split("_")[0] for d in debs]
    if not check(sorted(names) == sorted(OURS), "the packages built: %s" % names):
        return
    for deb in debs:
        fields = run(["dpkg-deb", "-f", deb, "Package", "Depends", "Suggests"]).stdout
        print("%s, %d bytes\n  %s" % (os.path.basename(deb), os.path.getsize(deb),
                                       fields.strip().replace("\n", "\n  ")), flush=True)

    step("lintian")
    lint = run(["lintian", "--display-info", "--pedantic", "--fail-on",
                "error,warning,info,pedantic"] + debs)
    lines = [line for line in (lint.stdout + lint.stderr).splitlines()
             if "root privileges" not in line]
    check(lint.returncode == 0 and not lines, "lintian: %s" % "\n".join(lines))

    mirror = debian_mirror()
    if not check(mirror is not None, "no Debian %s archive in /etc/apt/sources.list(.d)" % SUITE):
        return
    step("debootstrap %s from %s" % (SUITE, mirror))
    boot = run(["debootstrap", "--variant=minbase", SUITE, root, mirror], timeout=1800)
    if not check(boot.returncode == 0, "debootstrap: %s" % (boot.stdout + boot.stderr)[-3000:]):
        return
    if not check(run(["mount", "-t", "proc", "proc", os.path.join(root, "proc")]).returncode == 0,
                 "mount /proc in the root"):
        return
    # Nothing a package installs may start a service in the root.
    with open(os.path.join(root, "usr/sbin/policy-rc.d"), "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(os.path.join(root, "usr/sbin/policy-rc.d"), 0o755)

    step("apt-get install %s (to build the consumer program)" % " ".join(TOOLS))
    in_root(root, "apt-get update -qq && apt-get install -y -qq --no-install-recommends " +
            " ".join(TOOLS))
    before = snapshot(root)
    packages_before = set(in_root(root, "dpkg-query -W -f='${Package}\\n'").stdout.split())

    step("apt-get install ./*.deb")
    debs_dir = os.path.join(root, "tmp", "debs")
    os.makedirs(debs_dir)
    for deb in debs:
        shutil.copy(deb, debs_dir)
    install = in_root(root, "cd /tmp/debs && apt-get install -y -qq ./*.deb")
    if install.returncode != 0:
        return
    packages = set(in_root(root, "dpkg-query -W -f='${Package}\\n'").stdout.split())
    needed = sorted(packages - packages_before - set(OURS))
    print("installed ours and %d packages they need: %s" % (len(needed), " ".join(needed)),
          flush=True)
    shipped = set()
    for deb in debs:
        for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
            if not line.startswith("d"):
                shipped.add(line.split()[5].lstrip("./"))
    check(all(os.path.lexists(os.path.join(root, path)) for path in shipped),
          "every file of the packages is installed")
    shutil.rmtree(debs_dir)

    step("the installed tree's checks, in the root")
    smoke = subprocess.run([sys.executable, os.path.join(HERE, "install_e2e.py"), "root", root,
                            build], timeout=1800)
    check(smoke.returncode == 0, "the installed tree's checks in the root")

    step("apt-get purge")
    in_root(root, "apt-get purge -y -qq %s && apt-get autoremove --purge -y -qq" % " ".join(OURS))
    states = in_root(root, "dpkg-query -W -f='${db:Status-Abbrev} ${Package}\\n'").stdout
    packages_after = {line.split()[1] for line in states.splitlines()}
    check(packages_after == packages_before,
          "purged: what stays is what was there before (%s more, %s fewer)" % (
              sorted(packages_after - packages_before), sorted(packages_before - packages_after)))
    half = [line for line in states.splitlines() if not line.startswith("ii ")]
    check(not half, "no package half there after the purge: %s" % half)
    check(not [p for p in shipped if os.path.lexists(os.path.join(root, p))],
          "files of the packages left behind: %s" % sorted(
              p for p in shipped if os.path.lexists(os.path.join(root, p))))
    after = snapshot(root)
    left = sorted(p for p in after - before if not (p + "/").startswith(LEFT_BY_SYSTEMD))
    check(not left, "left behind: %s" % left[:50])
    print("purged: %d paths left by systemd's scripts, none by ours" % (
        len(after - before) - len(left)), flush=True)
    check(before - after == set(), "taken away: %s" % sorted(before - after)[:50])
    check(not processes_in(root), "processes left running in the root: %s" % processes_in(root))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    if os.environ.get("PACKAGE_CHECK_NAMESPACE") != "1":
        why = cannot_run()
        if why:
            skip(why)
        # A mount namespace of its own: the root's /proc cannot outlive it.
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), build],
                   dict(os.environ, PACKAGE_CHECK_NAMESPACE="1"))
    work = os.path.join(build, "package-check")
    root = os.path.join(work, "root")
    subprocess.run(["rm", "-rf", "--one-file-system", work])
    os.makedirs(work)
    try:
        check_packages(build, root)
    finally:
        proc_dir = os.path.join(root, "proc")
        if os.path.ismount(proc_dir):
            run(["umount", "--lazy", proc_dir])
        if not os.path.ismount(proc_dir):
            subprocess.run(["rm", "-rf", "--one-file-system", work])
    print("package check %s in %.0f s: %d failure(s)" % (
        "passed" if not failures else "failed", time.monotonic() - began, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
