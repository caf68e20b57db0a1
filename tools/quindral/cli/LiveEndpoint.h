#pragma once

#include <string>

// The traced program serves its stream on a Unix-domain stream socket in the
// abstract namespace (no file; the name is the bytes after a leading zero in
// sun_path). It listens; the reader connects.
constexpr const char* kDefaultEndpointName = "vmq.trace.pipe.1";

// Longest name the abstract namespace takes (sun_path minus the leading zero).
std::size_t maxEndpointNameLength();

// One attempt to connect to the endpoint `name`. Returns the socket, or -1
// with errno set (ECONNREFUSED or ENOENT-like errors mean nobody listens yet).
int connectToEndpoint(const std::string& name);

// Whether a connect failure means "nobody is listening yet" (worth retrying).
bool endpointNotThereYet(int error);
