#pragma once

// Between the files of the exported C interface: vantic_destroy forgets the
// host callbacks whose slots live in vantic_api.cpp (the log, device-change,
// request, network-cost and local HTTP request callbacks). The analysis and
// caching-complete callbacks stay registered.
namespace api_slots
{
void forgetOnDestroy();
} // namespace api_slots
