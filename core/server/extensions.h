// Values of any type attached to a request by the layers in front of its
// handler, one per type (the principal check inserts the caller's identity).
#pragma once

#include <any>
#include <typeindex>
#include <unordered_map>

namespace kelvo::server {

class Extensions {
 public:
  // Inserts a value, replacing an earlier value of the same type.
  template <class T>
  void insert(T value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }

  template <class T>
  const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace kelvo::server
