#pragma once

// WindowsSingleInstanceService is not used on Linux: the host keeps the single instance itself
// (host/single_instance, a user-only local socket that hands "send files" requests and deep links
// to the running host), so the library holds no activation requests and has nothing to dispose of
// at quit or when the root view goes.
