# On 32-bit targets (armhf) time_t is 32 bits unless asked otherwise, and the
# clock wraps in January 2038. Ask glibc for the 64-bit time_t and off_t
# interfaces there; 64-bit targets have them already.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
endif()
