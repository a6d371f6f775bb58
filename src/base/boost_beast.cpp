// Boost.Beast's compiled parts are built once, here, instead of inline in every file that uses
// them (the whole program sees BOOST_BEAST_SEPARATE_COMPILATION); no other file of the program may
// include src.hpp. Among them is the WebSocket masking loop, which touches every byte a WebSocket
// carries in either direction: it is written a byte at a time and only vectorised code keeps it
// from costing a relay of bulk data more than its reads and writes, so this file is optimised
// further than the rest (see CMakeLists.txt).
#include <boost/beast/src.hpp>
