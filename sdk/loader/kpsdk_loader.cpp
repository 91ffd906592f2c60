// Loads kpsdk.dll at run time. Filled in with the SDK.
