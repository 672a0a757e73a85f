/*
 * Turns a captured exception into text by rethrowing it locally; the pointer must not be null.
 */
#include "io_support.h"

namespace web::detail {

std::string ExceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace web::detail
