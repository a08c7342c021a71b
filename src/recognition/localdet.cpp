#include "recognition/localdet.h"

#include "net/http.h"

namespace wv {

void hLocalTest(Request& req, Response& res) {
  (void)req;
  notAvailableYet(res, "the object recogniser test is not available yet");
}

}  // namespace wv
