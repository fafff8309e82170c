// Loading the modules of a folder.
//
// Every "*.so" file of the folder (in name order) is opened with dlopen,
// its GetAPITable is called once and the table checked (api_table.h). A
// module that fails any step is closed again and named in one log line with
// the reason; the others still load. The returned handles keep the accepted
// modules loaded: they must outlive every use of their routes.
//
// Optional lifecycle: a module may export `int NIVOModuleStart(void)` and
// `int NIVOModuleStop(void)` (C linkage, 0 = ok). Start is called once after
// the table is accepted and before its rows are served; a module whose Start
// fails (non-zero or an exception) is logged and refused, so none of its rows
// are served, and its Stop is not called. Stop is called once before the
// module is unloaded, after every request has been answered; a failed Stop is
// logged. The host knows nothing else of what a module does.
#ifndef NIVO_WEBAPI_HOST_MODULE_LOADER_H_
#define NIVO_WEBAPI_HOST_MODULE_LOADER_H_

#include <memory>
#include <string>
#include <vector>

#include "registry.h"

namespace nivo::host {

class LoadedModule {
 public:
  using LifecycleFn = int (*)();

  // Takes ownership of a dlopen handle.
  LoadedModule(std::string path, void* handle);
  ~LoadedModule();
  LoadedModule(LoadedModule const&) = delete;
  LoadedModule& operator=(LoadedModule const&) = delete;

  std::string const& path() const { return path_; }
  // `stop` (may be null) runs once before the handle is closed.
  void set_stop(LifecycleFn stop) { stop_ = stop; }

 private:
  std::string path_;
  void* handle_;
  LifecycleFn stop_ = nullptr;
};

// Adds the accepted modules' routes to `registry`. A folder that cannot be
// read is logged and gives no modules.
std::vector<std::unique_ptr<LoadedModule>> LoadModules(std::string const& dir,
                                                       Registry* registry);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_MODULE_LOADER_H_
