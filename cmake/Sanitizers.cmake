# KORLINK_SANITIZE: "" (none), "asan" (AddressSanitizer + UndefinedBehaviorSanitizer) or "tsan".
set(KORLINK_SANITIZE "" CACHE STRING "Sanitizer build: asan or tsan")

if(KORLINK_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(KORLINK_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KORLINK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KORLINK_SANITIZE must be empty, asan or tsan")
endif()
