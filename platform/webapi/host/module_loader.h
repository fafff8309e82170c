// Loading the modules of a folder.
//
// Every "*.so" file of the folder (in name order) is opened with dlopen,
// its GetAPITable is called once and the table checked (api_table.h). A
// module that fails any step is closed again and named in one log line with
// the reason; the others still load. The returned handles keep the accepted
// modules loaded: they must outlive every use of their routes.
#ifndef NIVO_WEBAPI_HOST_MODULE_LOADER_H_
#define NIVO_WEBAPI_HOST_MODULE_LOADER_H_

#include <memory>
#include <string>
#include <vector>

#include "registry.h"

namespace nivo::host {

class LoadedModule {
 public:
  LoadedModule(std::string path, void* handle);
  ~LoadedModule();
  LoadedModule(LoadedModule const&) = delete;
  LoadedModule& operator=(LoadedModule const&) = delete;

  std::string const& path() const { return path_; }

 private:
  std::string path_;
  void* handle_;
};

// Adds the accepted modules' routes to `registry`. A folder that cannot be
// read is logged and gives no modules.
std::vector<std::unique_ptr<LoadedModule>> LoadModules(std::string const& dir,
                                                       Registry* registry);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_MODULE_LOADER_H_
