// Picks and loads an engine build from the module's own folder. The only file that asks the
// processor or the operating system anything; each platform's calls stay inside its #if.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/engines.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <immintrin.h>
#include <intrin.h>
#endif

namespace kelvane::engine {

const EntryPoints* loaded_table = nullptr;

namespace {

#ifdef KELVANE_ENGINE_AVX2_FILE
// AVX2 and FMA instructions, and an operating system that saves the YMM registers they use.
bool has_avx2_fma() {
#if defined(_MSC_VER)
  int info[4];
  __cpuid(info, 0);
  if (info[0] < 7) return false;
  __cpuid(info, 1);
  const bool fma = (info[2] & (1 << 12)) != 0, osxsave = (info[2] & (1 << 27)) != 0,
             avx = (info[2] & (1 << 28)) != 0;
  if (!fma || !osxsave || !avx) return false;
  if ((_xgetbv(0) & 0x6) != 0x6) return false;  // XMM and YMM state enabled
  __cpuidex(info, 7, 0);
  return (info[1] & (1 << 5)) != 0;
#else
  // These check OSXSAVE and XGETBV too: AVX2 and FMA count only where the YMM state is saved.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
}
#endif

std::string requested_build() {
#if defined(_WIN32)
  char value[32];
  const DWORD size = GetEnvironmentVariableA("KELVANE_ENGINE", value, sizeof value);
  if (size == 0) return {};
  return size < sizeof value ? std::string(value, size) : std::string("(too long)");
#else
  const char* value = std::getenv("KELVANE_ENGINE");
  return value == nullptr ? std::string() : std::string(value);
#endif
}

struct Choice {
  const char* name;
  const char* file;
};

Choice choose() {
  const Choice baseline{"baseline", KELVANE_ENGINE_BASELINE_FILE};
  const std::string requested = requested_build();
#ifdef KELVANE_ENGINE_AVX2_FILE
  const Choice avx2{"avx2", KELVANE_ENGINE_AVX2_FILE};
  if (requested.empty()) return has_avx2_fma() ? avx2 : baseline;
  if (requested == avx2.name) {
    if (!has_avx2_fma()) {
      throw std::runtime_error("KELVANE_ENGINE=avx2, but this processor lacks AVX2 and FMA");
    }
    return avx2;
  }
#else
  if (requested.empty()) return baseline;
  if (requested == "avx2") {
    throw std::runtime_error("KELVANE_ENGINE=avx2, but this build has no avx2 engine");
  }
#endif
  if (requested == baseline.name) return baseline;
  throw std::runtime_error("KELVANE_ENGINE must be baseline or avx2, not '" + requested + "'");
}

#if defined(_WIN32)

std::wstring module_folder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&loaded_table), &self)) {
    throw std::runtime_error("cannot find the Kelvane module's own file");
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(self, &path[0], static_cast<DWORD>(path.size()));
    if (size == 0) throw std::runtime_error("cannot find the Kelvane module's own file");
    if (size < path.size()) {
      path.resize(size);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

GetEntryPoints open_engine(const char* file) {
  const std::string name(file);
  const std::wstring path = module_folder() + std::wstring(name.begin(), name.end());
  HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    throw std::runtime_error("cannot load the engine " + name + " (error " +
                             std::to_string(GetLastError()) + ")");
  }
  // The library stays loaded for the life of the process.
  return reinterpret_cast<GetEntryPoints>(
      reinterpret_cast<void*>(GetProcAddress(library, KELVANE_ENGINE_ENTRY_POINTS)));
}

#else

std::string module_folder() {
  Dl_info info;
  if (dladdr(static_cast<const void*>(&loaded_table), &info) == 0 || info.dli_fname == nullptr) {
    throw std::runtime_error("cannot find the Kelvane module's own file");
  }
  const std::string path(info.dli_fname);
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

GetEntryPoints open_engine(const char* file) {
  const std::string path = module_folder() + file;
  // Local: the engine's symbols stay its own, whatever else the process loads.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    throw std::runtime_error("cannot load the engine " + path + ": " + (why ? why : "unknown"));
  }
  // The library stays loaded for the life of the process.
  return reinterpret_cast<GetEntryPoints>(dlsym(library, KELVANE_ENGINE_ENTRY_POINTS));
}

#endif

}  // namespace

void load() {
  if (loaded_table != nullptr) return;
  const Choice choice = choose();
  const GetEntryPoints get = open_engine(choice.file);
  const EntryPoints* table = get == nullptr ? nullptr : get();
  if (table == nullptr || table->version != kEntryPointsVersion ||
      std::string(table->name) != choice.name) {
    throw std::runtime_error(std::string("the engine ") + choice.file +
                             " does not match this Kelvane module");
  }
  loaded_table = table;
}

const char* loaded_name() { return loaded_table == nullptr ? "" : loaded_table->name; }

}  // namespace kelvane::engine
