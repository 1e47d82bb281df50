// Where a loaded library lives, and loading libraries by file name.
#pragma once
#include <string>

namespace vexa::platform {

// Full path of the shared object (or program) that contains `address`; empty when unknown.
std::string ModuleFileName(const void* address);
// The folder of that file, without a trailing slash.
std::string ModuleDirectory(const void* address);

// Thin wrappers over the dynamic loader; `error` receives the loader's message on failure.
void* LoadLibrary(const std::string& path, std::string* error = nullptr);
void* GetProcAddress(void* module, const char* name);
// As GetProcAddress, but only a function the module itself defines: a function of the
// same name in one of its dependencies does not count.
void* GetOwnProcAddress(void* module, const char* name);
void FreeLibrary(void* module);

}  // namespace vexa::platform
