// Boost.URL's compiled part, built into this program: the Windows build uses Boost header-only (no Boost
// libraries are built for MinGW), so exactly one file of the program includes the library's sources.
#include <boost/url/src.hpp>
