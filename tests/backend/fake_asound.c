/* A stand-in libasound.so.2 that lacks most of the PCM functions: binding
 * against it must fail as a whole. */
int snd_pcm_open(void** pcm, const char* name, int stream, int mode) {
    (void)pcm;
    (void)name;
    (void)stream;
    (void)mode;
    return -2;
}
