// corvane-tunnel-helper: the privileged helper of the tunnel client.
int main() { return 0; }
