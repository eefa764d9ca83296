// Where Boost is taken header-only (the Windows cross build), its compiled parts live here.
#ifdef CAMPUS_BOOST_HEADER_ONLY
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
#endif
