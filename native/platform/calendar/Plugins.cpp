#include "calendar/Plugins.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "calendar/Env.h"

// Set by the build from the install layout; a guess here could differ from
// it and go unnoticed wherever the layout is the usual one.
#ifndef DATEWISE_PLUGIN_DIR_FROM_PROGRAM
#error "DATEWISE_PLUGIN_DIR_FROM_PROGRAM: the plugin directory relative to the program's"
#endif

namespace calendar {

const std::string_view kInstalledPluginDir = DATEWISE_PLUGIN_DIR_FROM_PROGRAM;

std::vector<std::string> pluginCandidates(std::string_view executable, std::string_view name,
                                          std::string_view pluginDir) {
  const std::filesystem::path program(executable);
  if (!program.is_absolute() || !program.has_filename() || name.empty() ||
      name.find('/') != std::string_view::npos) {
    return {};
  }
  const std::filesystem::path here = program.parent_path();
  std::vector<std::string> paths = {(here / name).string()};
  // The program's directory has no links in it, so ".." in the relative
  // directory can be taken away by text without changing where it leads.
  if (!pluginDir.empty()) {
    std::string installed = (here / pluginDir / name).lexically_normal().string();
    if (std::find(paths.begin(), paths.end(), installed) == paths.end()) {
      paths.push_back(std::move(installed));
    }
  }
  return paths;
}

namespace {

// Whether [offset, offset + count * size) lies within `fileSize`, without
// overflow.
bool within(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t fileSize) {
  if (offset > fileSize) return false;
  if (size != 0 && count > (fileSize - offset) / size) return false;
  return true;
}

template <typename T>
T at(std::string_view file, std::uint64_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

}  // namespace

bool elfFileFits(std::string_view file) {
  using Ehdr = ElfW(Ehdr);
  using Phdr = ElfW(Phdr);
  using Shdr = ElfW(Shdr);
  constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  constexpr unsigned char kData =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  const std::uint64_t size = file.size();
  if (size < sizeof(Ehdr)) return false;
  const auto header = at<Ehdr>(file, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kClass ||
      header.e_ident[EI_DATA] != kData || header.e_type != ET_DYN) {
    return false;
  }
  if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 ||
      !within(header.e_phoff, header.e_phnum, sizeof(Phdr), size)) {
    return false;
  }
  for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
    const auto segment = at<Phdr>(file, header.e_phoff + i * sizeof(Phdr));
    if (!within(segment.p_offset, 1, segment.p_filesz, size)) return false;
  }
  if (header.e_shoff == 0) return true;  // no section headers: nothing more to check
  if (header.e_shentsize != sizeof(Shdr) || !within(header.e_shoff, 1, sizeof(Shdr), size)) {
    return false;
  }
  // Past 0xff00 sections the count is kept in the first header's size.
  const std::uint64_t sections =
      header.e_shnum != 0 ? header.e_shnum : at<Shdr>(file, header.e_shoff).sh_size;
  if (!within(header.e_shoff, sections, sizeof(Shdr), size)) return false;
  for (std::uint64_t i = 0; i < sections; ++i) {
    const auto section = at<Shdr>(file, header.e_shoff + i * sizeof(Shdr));
    if (section.sh_type != SHT_NOBITS && !within(section.sh_offset, 1, section.sh_size, size)) {
      return false;
    }
  }
  return true;
}

void* loadWholeLibrary(const Env& env, const std::string& path, const char* symbol) {
  const std::optional<std::string> file = env.readFile(path);
  if (!file || !elfFileFits(*file)) return nullptr;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr ? dlsym(handle, symbol) : nullptr;
}

}  // namespace calendar
