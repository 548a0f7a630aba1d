// Linked with every object of one library and only the libraries it declares:
// a call from that library into a layer above it has no definition here and
// fails the link.
int main()
{
    return 0;
}
