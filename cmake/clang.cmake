# What clang 16 with g++ 12's standard library needs to build this code unchanged.
# libstdc++ 12 offers <expected> only when __cpp_concepts reports C++20's final concepts; clang
# implements them (conditionally trivial special members included) but still reports 201907.
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
# Asio 1.74 looks for co_await support on clang in <experimental/coroutine> only; libstdc++ has
# the standard <coroutine>, which Asio then uses.
add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
