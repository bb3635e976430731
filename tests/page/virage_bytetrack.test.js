// A followed person stays followed through the camera's own centring turn and the walk after it,
// with ByteTrack, the page on the Live tab that never reads the camera's position (outils/virage.js).
require("./outils/virage").decrireVirage("bytetrack");
