// The one translation unit that compiles Asio, Asio's SSL layer and Beast.
//
// With BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION
// (set on the tq_asio target for everyone linking it) the other files only
// see declarations, which keeps each Beast-using file's build short.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
