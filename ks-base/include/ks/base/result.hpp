#pragma once
// The result type of fallible operations: a value or an error (usually an enumeration
// or a small record with a display text).
#include <boost/system/result.hpp>

namespace ks {

// boost::system::result, made [[nodiscard]]: a dropped result is a lost failure, so the
// compiler reports every call whose result is ignored. Where dropping one is right, the
// caller writes `(void)call(); // why`.
template <class T, class E>
class [[nodiscard]] Result : public boost::system::result<T, E> {
public:
    using boost::system::result<T, E>::result;
};

} // namespace ks
