/*
 * Loads the shared objects of one folder and registers their API routes. Each module is opened,
 * its table checked, its routes tested against the registry, its start hook run, and only then are
 * the routes added. A module that fails at any step is logged and skipped while the rest still
 * load. The returned objects keep the modules open; destroying one runs its stop hook and closes
 * it.
 */
#include "module_loader.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>

#include "errno_status.h"
#include "log.h"

namespace nivo::host {
namespace {

bool EndsWith(std::string const& text, std::string const& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

Result<std::vector<std::string>> ListModules(std::string const& dir) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr)
    return PosixError("cannot open module folder " + dir, errno);
  std::vector<std::string> names;
  while (dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    // Hidden files are skipped, which also covers the "." and ".." entries.
    if (name[0] != '.' && EndsWith(name, ".so")) names.push_back(name);
  }
  closedir(folder);
  // readdir gives no fixed order; sorting makes the load order, and so which module wins a route
  // clash, the same on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// Calls the module's NIVOModuleStart when it has one.
Status StartModule(void* handle) {
  auto start = reinterpret_cast<LoadedModule::LifecycleFn>(
      dlsym(handle, "NIVOModuleStart"));
  // The start hook is optional, and a module without one counts as started.
  if (start == nullptr) return Status::Ok();
  int result = 0;
  try {
    result = start();
  } catch (...) {
    return Status::Error("NIVOModuleStart threw an exception");
  }
  if (result != 0) {
    return Status::Error("NIVOModuleStart failed with " +
                         std::to_string(result));
  }
  return Status::Ok();
}

Result<std::unique_ptr<LoadedModule>> LoadOne(std::string const& path,
                                              Registry* registry) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // one module's symbols from resolving those of modules loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    char const* reason = dlerror();
    // dlerror may return null, which must not reach the string concatenation.
    return Status::Error(std::string("cannot load: ") +
                         (reason != nullptr ? reason : "unknown reason"));
  }
  // From here the object owns the handle, so every early return closes the library.
  auto module = std::make_unique<LoadedModule>(path, handle);
  auto get_table =
      reinterpret_cast<NIVOGetAPITableFn>(dlsym(handle, "GetAPITable"));
  if (get_table == nullptr) return Status::Error("has no GetAPITable");
  APITableEntry const* table = nullptr;
  try {
    table = get_table();
  } catch (...) {
    return Status::Error("GetAPITable threw an exception");
  }
  Result<std::vector<Route>> routes = CheckApiTable(table);
  if (!routes.ok()) return routes.status();
  // A clash with an earlier module refuses this one before it starts.
  Status fits = registry->Check(routes.value());
  if (!fits.ok()) return fits;
  Status started = StartModule(handle);
  if (!started.ok()) return started;
  // Set only after a successful start, so a module that failed to start is closed without its stop
  // hook being run. A missing hook leaves null, which the destructor skips.
  module->set_stop(reinterpret_cast<LoadedModule::LifecycleFn>(
      dlsym(handle, "NIVOModuleStop")));
  // Adding comes last, so the registry offers no handler of a module whose start has not finished.
  Status added = registry->Add(routes.value());
  if (!added.ok()) return added;  // the module is stopped and closed
  return module;
}

}  // namespace

LoadedModule::LoadedModule(std::string path, void* handle)
    : path_(std::move(path)), handle_(handle) {}

// The stop hook runs before dlclose because its code lies in the library being closed.
LoadedModule::~LoadedModule() {
  if (stop_ != nullptr) {
    int result = 0;
    try {
      result = stop_();
    } catch (...) {
      // An exception leaving a destructor would end the process, so it is turned into a failure
      // code and logged.
      result = -1;
    }
    if (result != 0) {
      LogError("module " + path_ + ": NIVOModuleStop failed with " +
               std::to_string(result));
    }
  }
  // Handlers in this library may be unmapped now, so no call into them may be running or follow.
  dlclose(handle_);
}

std::vector<std::unique_ptr<LoadedModule>> LoadModules(std::string const& dir,
                                                       Registry* registry) {
  std::vector<std::unique_ptr<LoadedModule>> modules;
  Result<std::vector<std::string>> names = ListModules(dir);
  if (!names.ok()) {
    // A folder that cannot be opened gives an empty list and a log line, the same result to the
    // caller as a folder without modules.
    LogError(names.status().message());
    return modules;
  }
  for (std::string const& name : names.value()) {
    std::string path = dir + "/" + name;
    Result<std::unique_ptr<LoadedModule>> loaded = LoadOne(path, registry);
    if (!loaded.ok()) {
      LogError("refused module " + path + ": " + loaded.status().message());
      continue;
    }
    LogInfo("loaded module " + path);
    modules.push_back(std::move(loaded.value()));
  }
  return modules;
}

}  // namespace nivo::host
