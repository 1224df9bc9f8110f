#pragma once
// Managed state: a registry of shared objects keyed by their type, usable from any thread.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace ks::shell {

class StateRegistry {
public:
    // Registers the object under its type. Returns false, leaving the registry as it was, when
    // an object of that type is registered already.
    template <class T>
    [[nodiscard]] bool manage(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
    }

    // The object of that type, or null when none is registered.
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(std::type_index(typeid(T)));
        if (it == objects_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // The object of that type; throws std::logic_error when none is registered (a program
    // error: callers rely on setup having registered it).
    template <class T>
    std::shared_ptr<T> state() const {
        auto object = try_state<T>();
        if (!object) throw std::logic_error(std::string("no managed state of type ") + typeid(T).name());
        return object;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

} // namespace ks::shell
