// A file the format check must refuse: two statements on one line, a brace out of place.
int  f(int x){ return x+1; }
