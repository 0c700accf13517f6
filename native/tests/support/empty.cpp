// The build names this file so that the support library always has a source of
// its own, whichever helpers the glob finds beside it.
