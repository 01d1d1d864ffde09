#pragma once

// Between the files of the exported C interface: vantic_destroy forgets the
// host callbacks whose slots live in vantic_api.cpp (the log, request,
// network-cost and local HTTP request callbacks) and the device-change
// callback of vantic_api_devices.cpp. The analysis and caching-complete
// callbacks stay registered.
namespace api_slots
{
void forgetOnDestroy();
// Defined with the device exports; forgetOnDestroy calls it.
void forgetDeviceCallback();
} // namespace api_slots
