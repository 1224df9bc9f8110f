// Process entry of the desktop application.
int main() { return 0; }
