// The one translation unit that compiles Asio (its TLS part included) and
// Beast; every other file includes their headers only
// (BOOST_*_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
