// Boost.URL is used from its sources here: the distribution builds no library of it. This is
// the one translation unit that compiles them; no other file of the program may include src.hpp.
#include <boost/url/src.hpp>
