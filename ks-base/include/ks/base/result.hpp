#pragma once
// The result type of fallible operations: a value or an error (usually an enumeration
// or a small record with a display text).
#include <boost/system/result.hpp>

namespace ks {

template <class T, class E>
using Result = boost::system::result<T, E>;

} // namespace ks
