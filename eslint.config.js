// ESLint over the page's script (ui/src): the recommended rules, and no name may be used that is
// not declared, imported or a browser global (the modules share no scope, so a missing import
// would otherwise only show when that line runs). scripts/test runs it:
//   node_modules/.bin/eslint ui/src
import js from "@eslint/js";
import globals from "globals";

export default [
  {
    files: ["ui/src/**/*.js"],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: globals.browser,
    },
    rules: {
      ...js.configs.recommended.rules,
      "no-undef": "error",
    },
  },
];
