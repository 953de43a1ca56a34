void placeholder2();
