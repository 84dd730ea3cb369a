// The run-time curl mode generators of the three transition families, instantiated once here
// for the sample bases of the plots and error norms.
#include "elems/curl.hpp"

namespace kv {

template struct DymCurlModes<ElemFamily::Tri1>;
template struct DymCurlModes<ElemFamily::Tri2>;
template struct DymCurlModes<ElemFamily::Tri3>;

}  // namespace kv
