/*
 * Reads an Invocation's flag values, giving a flag that was not given the default value of its
 * map's value type.
 */
#include "cmd/command.h"

namespace kiv::cmd {

namespace {

template <class Map>
const typename Map::mapped_type& valueOr(const Map& m, const std::string& name) {
  // Static, so the reference returned for a missing flag stays valid after the call.
  static const typename Map::mapped_type none{};
  auto it = m.find(name);
  return it == m.end() ? none : it->second;
}

}  // namespace

bool Invocation::Bool(const std::string& name) const { return valueOr(Bools, name); }

const std::string& Invocation::String(const std::string& name) const {
  return valueOr(Strings, name);
}

const std::vector<std::string>& Invocation::List(const std::string& name) const {
  return valueOr(Lists, name);
}

}  // namespace kiv::cmd
