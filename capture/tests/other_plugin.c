/* Another plug-in in the same host, without the capture library: its crashes
 * are none of the guarded plug-in's business. */
__declspec(dllexport) int other_plugin_crash(void);

int *volatile otherNowhere;

__declspec(dllexport) int other_plugin_crash(void) {
    return otherNowhere[7];
}
