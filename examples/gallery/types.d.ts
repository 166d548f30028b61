// What React Native's bundler gives `require` and `import`: a font is its asset number.
declare module "*.ttf";
