// corvane-tunnel-ctl: placeholder until the transport lands.
int main() { return 0; }
