// A stand-in for cpp-httplib's header, found before the system's copy by the layers that must
// not use the HTTP server (the library's users below the browser backend): including it there
// stops the build here instead of compiling against a header the layer may not see.
#error "cpp-httplib belongs to the browser backend: this layer must not include <httplib.h>"
