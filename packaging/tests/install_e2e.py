#!/usr/bin/env python3
"""The installed tree, used as its users use it.

    install_e2e.py install BUILD [DRIVER SEED]
        Installs the build tree BUILD with DESTDIR into a temporary directory
        under another prefix than it was configured with, and checks what was
        installed: the files and nothing else, datewise on the example store,
        lexonaut's readiness line against the scripted model server, a small
        program built against the library with find_package and with
        pkg-config, and (given the desktop test's DRIVER and SEED) the desktop
        end-to-end test's service run against the installed datewise and its
        installed plugin.

    install_e2e.py root ROOT BUILD
        The same checks, but for what the Debian packages installed into the
        Debian root ROOT (under /usr), each run inside it with chroot; there,
        the desktop plugin's libraries must all be found, and datewise must
        load the plugin from its installed place when a bus offers the desktop
        calendar service. BUILD is the build the packages came from (for
        datewise's expected answer).
"""
import datetime
import fnmatch
import json
import os
import selectors
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "native", "lexonaut", "tests"))
from service import ScriptedServer  # noqa: E402

SCRIPTED_SERVER = os.path.join(SOURCE, "native", "platform", "model", "tests",
                               "scripted_server.py")
DESKTOP_E2E = os.path.join(SOURCE, "native", "platform", "calendar", "desktop", "tests",
                           "desktop_e2e.py")
CONSUMER = os.path.join(SOURCE, "packaging", "tests", "consumer")
EXAMPLE_STORE = os.path.join(SOURCE, "native", "datewise", "examples", "store")
STAGED_PREFIX = "/opt/native-helpers"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return condition


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    raise KeyError(name)


class Tree:
    """An installed tree: files under `root` (the DESTDIR, or the Debian
    root), installed for `prefix`, whose programs run as `command` makes
    them run (as they are, or inside the root with chroot)."""

    def __init__(self, root, prefix, build, chroot):
        self.root, self.prefix, self.chroot = root, prefix, chroot
        self.libexecdir = os.path.join(prefix, cache_value(build, "CMAKE_INSTALL_LIBEXECDIR"))
        self.libdir = os.path.join(prefix, cache_value(build, "CMAKE_INSTALL_LIBDIR"))
        # A directory of the test's own, seen from inside the tree.
        self.work = tempfile.mkdtemp(prefix="install-e2e-", dir=self.host("/tmp"))
        self.inside = self.work[len(root):] if chroot else self.work

    def host(self, path):
        """Where a path of the installed system is on this machine."""
        return os.path.join(self.root, path.lstrip("/")) if self.chroot or path.startswith(
            self.prefix) else path

    def program(self, path):
        """How an installed program at `path` is named to run it."""
        return path if self.chroot else self.host(path)

    def command(self, argv, cwd=None):
        if not self.chroot:
            return argv
        script = 'cd "$1" && shift && exec "$@"'
        return ["chroot", self.root, "sh", "-c", script, "sh", cwd or "/"] + argv

    def run(self, argv, env=None, cwd=None, timeout=300):
        cwd_here = None if self.chroot else cwd
        return subprocess.run(self.command(argv, cwd), capture_output=True, text=True, env=env,
                              cwd=cwd_here, timeout=timeout)

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


def private_env(home):
    """Nothing of the person running the test: a HOME and XDG directories of
    the test's own, no session bus, and none of the builder's CMake settings
    (a compiler launcher such as ccache is not there in a fresh root)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DBUS_", "XDG_", "DATEWISE_", "LEXONAUT_", "PKG_CONFIG", "CMAKE_",
                                "CCACHE_"))}
    env.update({"HOME": home, "XDG_CONFIG_HOME": home + "/.config",
                "XDG_DATA_HOME": home + "/.local/share", "XDG_CACHE_HOME": home + "/.cache",
                "TZ": "UTC", "LC_ALL": "C.UTF-8"})
    return env


def this_week_ms():
    today = datetime.datetime.now(datetime.timezone.utc).date()
    monday = datetime.datetime.combine(today - datetime.timedelta(days=today.weekday()),
                                       datetime.time(), datetime.timezone.utc)
    start = int(monday.timestamp() * 1000)
    return start, start + 7 * 86400 * 1000


def check_files(tree):
    """What `cmake --install` put into the prefix: each deliverable, and
    nothing of the tests, benchmarks, fuzz targets or examples."""
    libexec = os.path.relpath(tree.libexecdir, tree.prefix)
    lib = os.path.relpath(tree.libdir, tree.prefix)
    cmake = lib + "/cmake/CaptureProtocol/"
    required = [
        libexec + "/datewise", libexec + "/lexonaut", lib + "/datewise/datewise-desktop.so",
        lib + "/libCaptureProtocol.a", lib + "/pkgconfig/CaptureProtocol.pc",
        cmake + "CaptureProtocolConfig.cmake", cmake + "CaptureProtocolConfigVersion.cmake",
        cmake + "CaptureProtocolTargets.cmake", "include/CaptureProtocol/CaptureProtocol.h",
        "share/man/man1/datewise.1.gz", "share/man/man1/lexonaut.1.gz",
    ]
    allowed = required + [lib + "/datewise/*.so", cmake + "CaptureProtocolTargets-*.cmake",
                          "include/CaptureProtocol/*.h"]
    top = tree.host(tree.prefix)
    installed = sorted(os.path.relpath(os.path.join(d, f), top)
                       for d, _, files in os.walk(top) for f in files)
    for path in installed:
        check(any(fnmatch.fnmatchcase(path, p) for p in allowed), "installed, but not ours to "
              "install: %s" % path)
    for path in required:
        check(path in installed, "not installed: %s" % path)
    for program in ("datewise", "lexonaut"):
        check(os.access(os.path.join(top, libexec, program), os.X_OK), program + " runs")
    print("installed: %d files under %s" % (len(installed), tree.prefix), flush=True)


def check_datewise(tree, build):
    """The installed datewise answers as the build tree's, on the example
    store (copied into the tree's reach)."""
    store = os.path.join(tree.work, "store")
    shutil.copytree(EXAMPLE_STORE, store, symlinks=True)
    start, end = this_week_ms()
    lookup = ["--events", "--from-ms=%d" % start, "--to-ms=%d" % end]
    answers = {}
    for who, datewise, place in (("installed", tree.program(tree.libexecdir + "/datewise"), tree),
                                 ("built", os.path.join(build, "native/datewise/datewise"), None)):
        inside = tree.inside if place else tree.work
        env = dict(private_env(inside + "/home-" + who), DATEWISE_STORE=inside + "/store")
        runner = place.run if place else lambda argv, env: subprocess.run(
            argv, capture_output=True, text=True, env=env, timeout=120)
        for mode in (["--status"], lookup):
            proc = runner([datewise] + mode, env=env)
            check(proc.returncode == 0 and proc.stderr == "",
                  "%s datewise %s: exit %d, %r" % (who, mode[0], proc.returncode, proc.stderr))
            answers[who, mode[0]] = proc.stdout
    check(answers["installed", "--status"] == "granted\n",
          "the installed datewise reads the store: %r" % answers["installed", "--status"])
    events = json.loads(answers["installed", "--events"] or "{}").get("events", [])
    check(len(events) > 0, "this week has meetings in the example store")
    check(answers["installed", "--events"] == answers["built", "--events"],
          "the installed datewise answers as the built one:\n%s\n%s" % (
              answers["installed", "--events"], answers["built", "--events"]))
    print("datewise: %d meetings this week in the example store" % len(events), flush=True)


def read_line(proc, timeout):
    selector = selectors.DefaultSelector()
    selector.register(proc.stdout, selectors.EVENT_READ)
    ready = selector.select(timeout)
    selector.close()
    return proc.stdout.readline() if ready else ""


def check_lexonaut(tree):
    """The installed lexonaut's readiness line and one answer, from the
    scripted model server."""
    server = ScriptedServer(SCRIPTED_SERVER, "--models=scripted")
    try:
        env = dict(private_env(tree.inside), LEXONAUT_MODEL_URL=server.url())
        proc = subprocess.Popen(tree.command([tree.program(tree.libexecdir + "/lexonaut")]), env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            ready = read_line(proc, 60)
            check(ready == '{"available":true,"ready":true}\n',
                  "the installed lexonaut is ready: %r" % ready)
            proc.stdin.write('{"id":1,"user":"hi"}\n')
            proc.stdin.flush()
            answer = read_line(proc, 60)
            check(answer == '{"id":1,"text":"echo: hi"}\n', "lexonaut answers: %r" % answer)
            proc.stdin.close()
            check(proc.wait(timeout=60) == 0, "lexonaut exits with 0 when its input ends")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()
    finally:
        server.close()
    print("lexonaut: ready, and answered", flush=True)


def check_consumer(tree):
    """A program of someone else's, built against the installed library with
    find_package and with pkg-config: both encode and decode a frame."""
    source = os.path.join(tree.work, "consumer")
    shutil.copytree(CONSUMER, source)
    inside = tree.inside + "/consumer"
    env = private_env(tree.inside)
    # The tree seen from outside it: CMake's package is relocatable, and
    # pkg-config puts the DESTDIR in front of the paths it prints.
    if not tree.chroot:
        env.update(PKG_CONFIG_SYSROOT_DIR=tree.root,
                   PKG_CONFIG_PATH=tree.host(tree.libdir + "/pkgconfig"))
    prefix = [] if tree.chroot else ["-DCMAKE_PREFIX_PATH=" + tree.host(tree.prefix)]

    def run(what, argv, cwd=inside):
        proc = tree.run(argv, env=env, cwd=cwd)
        check(proc.returncode == 0, "%s: exit %d\n%s%s" % (what, proc.returncode, proc.stdout,
                                                          proc.stderr))
        return proc

    run("find_package: configure", ["cmake", "-S", ".", "-B", "cmake-build"] + prefix)
    run("find_package: build", ["cmake", "--build", "cmake-build"])
    found = run("find_package: run", [inside + "/cmake-build/capture_consumer"])
    check(found.stdout == "decoded 2 frames\n", "find_package: %r" % found.stdout)
    newer = tree.run(["cmake", "-S", ".", "-B", "cmake-newer", "-DCAPTURE_PROTOCOL_VERSION=2.0"] +
                     prefix, env=env, cwd=inside)
    check(newer.returncode != 0 and "1.0" in newer.stderr,
          "find_package for version 2.0 finds the 1.0 installed wanting: %s" % newer.stderr)

    flags = run("pkg-config", ["pkg-config", "--cflags", "--libs", "CaptureProtocol"])
    run("pkg-config: build", ["c++", "-std=c++20", "consumer.cpp", "-o", "pkg-config-build"] +
        flags.stdout.split())
    built = run("pkg-config: run", [inside + "/pkg-config-build"])
    check(built.stdout == "decoded 2 frames\n", "pkg-config: %r" % built.stdout)
    print("consumer: built with find_package and with pkg-config (%s)" % flags.stdout.strip(),
          flush=True)


def check_desktop_service(tree, build, driver, seed):
    """The desktop end-to-end test's service, read by the installed datewise
    through the plugin it finds in the installed tree."""
    plugin = tree.host(tree.libdir + "/datewise/datewise-desktop.so")
    began = time.monotonic()
    proc = subprocess.run([sys.executable, DESKTOP_E2E, "Service", driver, seed, plugin,
                           tree.host(tree.libexecdir + "/datewise")],
                          capture_output=True, text=True, timeout=900)
    check(proc.returncode == 0, "the desktop service through the installed datewise:\n%s%s" % (
        proc.stdout, proc.stderr))
    print("desktop service: read through the installed plugin (%.0f s)" % (
        time.monotonic() - began), flush=True)


def check_plugin_found(tree):
    """datewise finds the desktop plugin in its installed place. On a bus
    that offers the desktop calendar service (whose programs cannot start:
    they are /bin/false) datewise loads the plugin, which finds no service,
    and the dynamic loader says where the plugin was loaded from."""
    bus = os.path.join(tree.work, "bus")
    os.makedirs(os.path.join(bus, "services"))
    for name in ("org.gnome.evolution.dataserver.Sources5",
                 "org.gnome.evolution.dataserver.Calendar8"):
        with open(os.path.join(bus, "services", name + ".service"), "w") as f:
            f.write("[D-BUS Service]\nName=%s\nExec=/bin/false\n" % name)
    with open(os.path.join(bus, "bus.conf"), "w") as f:
        f.write('<busconfig><type>session</type><listen>unix:path=%s/socket</listen>'
                '<servicedir>%s/services</servicedir><policy context="default">'
                '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>'
                '<allow own="*"/></policy></busconfig>\n' % (bus, bus))
    store = os.path.join(tree.work, "desktop-store")
    os.makedirs(store)
    for name, text in (("access", "granted\n"), ("sources", "desktop\n")):
        with open(os.path.join(store, name), "w") as f:
            f.write(text)
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + os.path.join(bus, "bus.conf"),
                               "--nofork", "--print-address"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        listening = read_line(daemon, 30)
        inside = tree.inside if tree.chroot else tree.work
        env = dict(private_env(inside), DATEWISE_STORE=inside + "/desktop-store", LD_DEBUG="files",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=%s/bus/socket" % inside)
        start, end = this_week_ms()
        proc = tree.run([tree.program(tree.libexecdir + "/datewise"), "--events",
                         "--from-ms=%d" % start, "--to-ms=%d" % end], env=env, timeout=120)
        plugin = tree.libdir + "/datewise/datewise-desktop.so"
        # The loader names each object it initialises and finalises.
        loaded = [line for line in proc.stderr.splitlines() if "calling fini: " in line]
        found = check(listening and proc.returncode == 0 and
              any(" %s " % tree.program(plugin) in line for line in loaded),
              "datewise loads the plugin from %s: exit %d, %s" % (
                  plugin, proc.returncode, "\n".join(loaded) or proc.stderr[-2000:]))
    finally:
        daemon.terminate()
        daemon.wait()
        daemon.stdout.close()
    if found:
        print("desktop plugin: loaded by datewise from %s" % plugin, flush=True)


def check_plugin_libraries(tree):
    """In a Debian root the plugin's libraries are all there: its package's
    dependencies are complete."""
    plugin = tree.libdir + "/datewise/datewise-desktop.so"
    proc = tree.run(["ldd", plugin])
    check(proc.returncode == 0 and "not found" not in proc.stdout,
          "the plugin's libraries: %s%s" % (proc.stdout, proc.stderr))
    print("desktop plugin: its %d libraries found" % proc.stdout.count("=>"), flush=True)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "install":
        build = os.path.abspath(sys.argv[2])
        stage = tempfile.mkdtemp(prefix="install-e2e-stage-")
        try:
            proc = subprocess.run(["cmake", "--install", build, "--prefix", STAGED_PREFIX],
                                  env=dict(os.environ, DESTDIR=stage), capture_output=True,
                                  text=True)
            if not check(proc.returncode == 0, "cmake --install: %s" % proc.stderr):
                return 1
            tree = Tree(stage, STAGED_PREFIX, build, chroot=False)
            try:
                check_files(tree)
                check_datewise(tree, build)
                check_lexonaut(tree)
                check_consumer(tree)
                if len(sys.argv) == 5:
                    check_desktop_service(tree, build, sys.argv[3], sys.argv[4])
            finally:
                # The tree's work directory is in /tmp, not in the stage.
                tree.close()
        finally:
            shutil.rmtree(stage, ignore_errors=True)
    elif len(sys.argv) == 4 and sys.argv[1] == "root":
        tree = Tree(os.path.abspath(sys.argv[2]), "/usr", os.path.abspath(sys.argv[3]),
                    chroot=True)
        try:
            check_datewise(tree, os.path.abspath(sys.argv[3]))
            check_lexonaut(tree)
            check_consumer(tree)
            check_plugin_libraries(tree)
            check_plugin_found(tree)
        finally:
            tree.close()
    else:
        print(__doc__)
        return 2
    print("%s: %d failure(s)" % ("passed" if not failures else "failed", len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
