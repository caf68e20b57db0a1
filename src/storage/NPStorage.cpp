// Placeholder until the live endpoint lands: never connects, drops everything.
#include "NPStorage.h"

NPStorage::NPStorage() { connectedEvent_.reset(); }
NPStorage::~NPStorage() = default;
void NPStorage::write(const char*, int) {}
void NPStorage::flush() {}
void NPStorage::open() { connectedEvent_.set(); }
void NPStorage::close() {}
