// The remote-control SDK's C interface (kpsdk.dll). Filled in with the SDK itself.
#pragma once
