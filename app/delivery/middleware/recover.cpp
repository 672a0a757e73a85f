#include "delivery/middleware/recover.h"

#include <web/ctx.h>

#include <exception>
#include <string>

namespace delivery::middleware {

::web::Handler Recover() {
  return [](::web::Ctx& c) -> ::web::MaybeError {
    try {
      return c.Next();
    } catch (const errors::Error& err) {
      return err;
    } catch (const std::exception& e) {
      return errors::Error::New(e.what());
    } catch (const std::string& text) {
      return errors::Error::New(text);
    } catch (const char* text) {
      return errors::Error::New(text != nullptr ? text : "");
    } catch (...) {
      return errors::Error::New("unknown failure");
    }
  };
}

}  // namespace delivery::middleware
