// What React Native's bundler gives `require`: an image is its asset number.
declare function require(path: `${string}.png`): number;
