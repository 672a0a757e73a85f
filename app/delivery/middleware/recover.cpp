#include "delivery/middleware/recover.h"

#include <web/ctx.h>

#include <exception>
#include <string>

namespace delivery::middleware {

::web::AsyncHandler Recover() {
  return [](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    try {
      co_return co_await c.NextAsync();
    } catch (const errors::Error& err) {
      co_return err;
    } catch (const std::exception& e) {
      co_return errors::Error::New(e.what());
    } catch (const std::string& text) {
      co_return errors::Error::New(text);
    } catch (const char* text) {
      co_return errors::Error::New(text != nullptr ? text : "");
    } catch (...) {
      co_return errors::Error::New("unknown failure");
    }
  };
}

}  // namespace delivery::middleware
