# KORLINK_SANITIZE: "" (none), "asan" (AddressSanitizer + UndefinedBehaviorSanitizer), "tsan", or
# "fuzz" (clang: the library carries libFuzzer's coverage hooks, so fuzzers see inside it).
set(KORLINK_SANITIZE "" CACHE STRING "Sanitizer build: asan, tsan or fuzz")

if(KORLINK_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(KORLINK_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(KORLINK_SANITIZE STREQUAL "fuzz")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT KORLINK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KORLINK_SANITIZE must be empty, asan, tsan or fuzz")
endif()
