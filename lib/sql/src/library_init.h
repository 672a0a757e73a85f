#pragma once

namespace sql::detail {

// Connector/C wants mysql_library_init once per process and mysql_thread_init in every thread
// that uses it (with mysql_thread_end when the thread ends). Call before any driver call.
void EnsureThreadReady();

}  // namespace sql::detail
