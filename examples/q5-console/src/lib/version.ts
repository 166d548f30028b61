// The program the console belongs to, as the saved log names it. Kept equal to the project's
// version in the top-level CMakeLists.txt by a logic test.
export const VERSION = "0.1.0";
export const PROGRAM = `Pandrel ${VERSION}`;
