// Module file names and dynamic loading through the dynamic linker.
#include "vexa/platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>

namespace vexa::platform {

// dladdr finds the loaded object that contains the address, and realpath resolves links in its
// name. When resolving fails the raw name is returned; when no object is found, an empty string.
std::string ModuleFileName(const void* address) {
  Dl_info info{};
  if (!address || !::dladdr(address, &info) || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

// Gives "." when the name has no slash, an empty name included.
std::string ModuleDirectory(const void* address) {
  std::string f = ModuleFileName(address);
  auto slash = f.rfind('/');
  return slash == std::string::npos ? std::string(".") : f.substr(0, slash);
}

// RTLD_NOW resolves all symbols at load, so missing ones fail here. The error text is written only
// on failure.
void* LoadLibrary(const std::string& path, std::string* error) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h && error) {
    const char* e = ::dlerror();
    *error = e ? e : "unknown loader error";
  }
  return h;
}

void* GetProcAddress(void* module, const char* name) { return module ? ::dlsym(module, name) : nullptr; }

// dlsym also finds symbols in the module's dependencies. Comparing link maps returns the address
// only when the module itself defines the symbol.
void* GetOwnProcAddress(void* module, const char* name) {
  void* address = GetProcAddress(module, name);
  link_map* own = nullptr;
  link_map* found = nullptr;
  Dl_info info{};
  if (!address || ::dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 ||
      !::dladdr1(address, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP))
    return nullptr;
  return found == own ? address : nullptr;
}

void FreeLibrary(void* module) {
  if (module) ::dlclose(module);
}

}  // namespace vexa::platform
