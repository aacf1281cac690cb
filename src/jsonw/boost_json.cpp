// The one compiled copy of Boost.JSON's implementation for the whole program (header-only
// mode), so that no separately built Boost library has to match our flags.
#include <boost/json/src.hpp>
