// The core library is made of the static libraries it takes whole; a shared
// library needs one source of its own.
