#include "internal/config/config.hpp"

#include <net/if.h>

#include <cstdlib>
#include <iostream>

namespace calvox::config {

bool InterfaceExists(const std::string& name) { return !name.empty() && if_nametoindex(name.c_str()) != 0; }

base::Status Config::SaveToFile(const std::string&) const { return base::New("not implemented"); }

LoadResult LoadChecked(const std::string&, std::ostream&, const InterfaceExistsFunc&) {
  return LoadResult{std::nullopt, kExitUnreadable};
}

Config Load(const std::string& path) {
  auto r = LoadChecked(path, std::cerr);
  if (!r) std::exit(r.exitStatus);
  return *r.config;
}

}  // namespace calvox::config
