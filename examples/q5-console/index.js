// The application's entry, as React Native projects have it: the console registers itself there.
import "./src/index";
