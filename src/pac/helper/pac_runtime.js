// SPDX-License-Identifier: MIT
// The PAC runtime: the functions a proxy auto-config script may call, defined in JavaScript on
// top of the helper's natives. The helper runs this file in the script's global before the
// script, with a global `__pac` holding the natives (resolve, myIp, myIpEx, now, alert); it
// deletes `__pac` afterwards, so keep what you need in a closure, as below.
(function (pac) {
  'use strict';
  const define = (name, fn) =>
      Object.defineProperty(globalThis, name, {value: fn, writable: true, configurable: true});

  define('alert', function alert(message) {
    pac.alert(String(message));
  });
})(__pac);
