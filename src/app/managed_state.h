// Type-indexed registry of the process-wide managed state objects (one instance per type),
// registered once at start-up and read by any thread afterwards.
// Thread-safety: registration happens before any reader runs; lookups are then lock-free reads.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>

namespace velkor::app {

class ManagedState {
 public:
  // Registers the object for type T. The first registration of a type wins, as the shell's
  // managed state does; a second one is ignored and answers false.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    return objects_.emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // The registered object of type T; a missing registration is a programming error.
  template <class T>
  T& get() const {
    const auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *static_cast<T*>(it->second.get());
  }

  // The registered object of type T shared, for work that may outlive this state; null when none
  // is registered.
  template <class T>
  std::shared_ptr<T> get_shared() const {
    const auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool has() const {
    return objects_.count(std::type_index(typeid(T))) != 0;
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace velkor::app
