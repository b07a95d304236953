// Boost.URL compiled into this library (header-only form).
#include <boost/url/src.hpp>
